/*
 * Owns a Bullet dynamics world and the thread that steps it. InitWorld builds the world and one
 * box shape that every body shares; AddEntity attaches a unit-mass body whose EntityMotionState
 * passes poses between Bullet and the entity; Run feeds Step the measured gap between passes;
 * RemoveEntity and Shutdown free bodies through ReleaseBody. Every use of the world holds
 * worldMutex_.
 */
#include "entities/PhysicsManager.h"

#include <thread>

#include "entities/PhysicsEntity.h"

namespace Tav {

namespace {
// With kMaxSubSteps, one Step covers at most 10/60 s, about 0.167 s: a gap of 0.5 s needs 30
// sub-steps, but Bullet runs only 10 of them.
const btScalar kFixedSubStep = btScalar(1.0f / 60.0f);
const int kMaxSubSteps = 10;
const btScalar kMass = btScalar(1.0f);
}  // namespace

// Bullet reads this when AddEntity builds the body; a null entity yields the origin. Each
// coordinate is narrowed to float first, so the start pose keeps only float precision.
void EntityMotionState::getWorldTransform(btTransform& worldTrans) const {
    Vector3 position(0.0, 0.0, 0.0);
    if (entity_ != nullptr) position = entity_->CopyPosition(false);
    worldTrans.setOrigin(btVector3(static_cast<btScalar>(static_cast<float>(position.x)),
                                   static_cast<btScalar>(static_cast<float>(position.y)),
                                   static_cast<btScalar>(static_cast<float>(position.z))));
    // Every box starts turned by 1.57 rad about (1, 1, 0)/sqrt 2, whatever
    // the entity's own rotation says.
    worldTrans.setBasis(btMatrix3x3(btQuaternion(btVector3(1, 1, 0).normalized(), btScalar(1.57f))));
}

// Bullet calls this from stepSimulation, so it runs under worldMutex_ and takes the entity's mutex
// second; the state is built before locking so the entity stays locked only for the assignment.
void EntityMotionState::setWorldTransform(const btTransform& worldTrans) {
    if (entity_ == nullptr) return;
    MotionState state;
    const btVector3& origin = worldTrans.getOrigin();
    state.position = Vector3(origin.x(), origin.y(), origin.z());
    btQuaternion q;
    worldTrans.getBasis().getRotation(q);
    state.rotation = Quaternion(q.x(), q.y(), q.z(), q.w());
    std::lock_guard<std::mutex> lock(entity_->mutex);
    entity_->simulatedState = state;
}

PhysicsManager::PhysicsManager() : lastPass_(std::chrono::steady_clock::now()) {}

PhysicsManager::~PhysicsManager() { Shutdown(); }

// Runs once: a second call finds world_ set and returns. With both pools null, the configuration
// allocates its own, of 4096 entries each.
void PhysicsManager::InitWorld() {
    std::lock_guard<std::mutex> lock(worldMutex_);
    if (world_ != nullptr) return;
    btDefaultCollisionConstructionInfo info;
    info.m_persistentManifoldPool = nullptr;
    info.m_collisionAlgorithmPool = nullptr;
    info.m_defaultMaxPersistentManifoldPoolSize = 4096;
    info.m_defaultMaxCollisionAlgorithmPoolSize = 4096;
    info.m_customCollisionAlgorithmMaxElementSize = 0;
    info.m_useEpaPenetrationAlgorithm = 1;
    collisionConfiguration_ = new btDefaultCollisionConfiguration(info);
    dispatcher_ = new btCollisionDispatcher(collisionConfiguration_);
    broadphase_ = new btDbvtBroadphase(nullptr);
    solver_ = new btSequentialImpulseConstraintSolver();
    world_ = new btDiscreteDynamicsWorld(dispatcher_, broadphase_, solver_, collisionConfiguration_);
    world_->setGravity(btVector3(0, -10, 0));
    // Half extents give a box of 0.8 x 0.96 x 0.8; for mass 1 the inertia comes to about (0.130,
    // 0.107, 0.130).
    const btVector3 halfExtents(0.4f, 0.48f, 0.4f);
    bodyShape_ = new btBoxShape(halfExtents);
    inertiaShape_ = new btBoxShape(halfExtents);
    inertiaShape_->calculateLocalInertia(kMass, localInertia_);
}

// Spins with only a yield between passes; short gaps are fine because Bullet holds back time under
// 1/60 s until a whole sub-step has built up.
void PhysicsManager::Run() {
    while (running_.load()) {
        const auto now = std::chrono::steady_clock::now();
        const double dt = std::chrono::duration<double>(now - lastPass_).count();
        lastPass_ = now;
        Step(dt);
        std::this_thread::yield();
    }
}

void PhysicsManager::Start() {
    // A thread that is still joinable blocks a second start; once Stop has joined it, Start runs
    // again.
    if (thread_.Joinable()) return;
    running_ = true;
    thread_.Start([this] { Run(); });
}

void PhysicsManager::Stop() {
    running_ = false;
    // Joining from the physics thread itself would wait on itself, so there only the flag changes.
    if (thread_.Joinable() && !thread_.IsCurrent()) thread_.Join();
}

void PhysicsManager::Step(double dt) {
    std::lock_guard<std::mutex> lock(worldMutex_);
    if (world_ == nullptr) return;
    world_->stepSimulation(static_cast<btScalar>(dt), kMaxSubSteps, kFixedSubStep);
}

void PhysicsManager::AddEntity(PhysicsEntity* entity) {
    if (entity == nullptr) return;
    // The body is built under the world mutex too: Bullet's constructors are
    // not safe to run on two threads at once, and reading the entity's start
    // pose here keeps the lock order (world, then entity).
    std::lock_guard<std::mutex> lock(worldMutex_);
    // An entity whose physics_ is set already has a body and gets no second one.
    if (world_ == nullptr || entity->physics_.load() != nullptr) return;
    auto* motion = new EntityMotionState(entity);
    // Every body shares bodyShape_, so the shape may go only after all bodies are gone, as in
    // Shutdown.
    btRigidBody::btRigidBodyConstructionInfo info(kMass, motion, bodyShape_, localInertia_);
    auto* body = new btRigidBody(info);
    body->setDamping(btScalar(0.2f), btScalar(0.1f));
    body->setFriction(btScalar(0.8f));
    world_->addRigidBody(body);
    entity->physics_ = this;
}

void PhysicsManager::ReleaseBody(btCollisionObject* object) {
    btRigidBody* body = btRigidBody::upcast(object);
    if (body != nullptr && body->getMotionState() != nullptr) {
        auto* motion = static_cast<EntityMotionState*>(body->getMotionState());
        if (motion->Entity() != nullptr) motion->Entity()->physics_ = nullptr;
        delete motion;
    }
    // Removed from the world before deletion so the world keeps no pointer to it; the caller holds
    // worldMutex_.
    world_->removeCollisionObject(object);
    delete object;
}

void PhysicsManager::RemoveEntity(PhysicsEntity* entity) {
    std::lock_guard<std::mutex> lock(worldMutex_);
    if (world_ == nullptr) return;
    btCollisionObjectArray& objects = world_->getCollisionObjectArray();
    // Backwards because Bullet's removal moves the last object into the freed slot, and going down
    // that object was already checked. Every body of the entity goes, not just the first.
    for (int i = objects.size() - 1; i >= 0; --i) {
        btRigidBody* body = btRigidBody::upcast(objects[i]);
        if (body == nullptr || body->getMotionState() == nullptr) continue;
        if (static_cast<EntityMotionState*>(body->getMotionState())->Entity() == entity) ReleaseBody(objects[i]);
    }
    entity->physics_ = nullptr;
}

void PhysicsManager::Shutdown() {
    Stop();
    std::lock_guard<std::mutex> lock(worldMutex_);
    if (world_ != nullptr) {
        for (int i = world_->getNumCollisionObjects() - 1; i >= 0; --i)
            ReleaseBody(world_->getCollisionObjectArray()[i]);
    }
    delete bodyShape_;
    bodyShape_ = nullptr;
    delete inertiaShape_;
    inertiaShape_ = nullptr;
    // The world goes before the solver, broadphase, dispatcher and configuration it uses; each
    // pointer is nulled so the destructor's second Shutdown deletes nothing.
    delete world_;
    world_ = nullptr;
    delete solver_;
    solver_ = nullptr;
    delete broadphase_;
    broadphase_ = nullptr;
    delete dispatcher_;
    dispatcher_ = nullptr;
    delete collisionConfiguration_;
    collisionConfiguration_ = nullptr;
}

int PhysicsManager::GetBodyCount() {
    std::lock_guard<std::mutex> lock(worldMutex_);
    return world_ != nullptr ? world_->getNumCollisionObjects() : 0;
}

bool PhysicsManager::HasWorld() {
    std::lock_guard<std::mutex> lock(worldMutex_);
    return world_ != nullptr;
}

}  // namespace Tav
